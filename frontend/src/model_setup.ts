// Offers a first model to a library that has none, once the service answers.
export function offerModelSetup(): void {}
